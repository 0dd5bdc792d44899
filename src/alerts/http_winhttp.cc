// WinHTTP behind the seam (Debian has no libcurl for the Windows cross build). One session per request,
// redirects disabled, the total time split over resolve, connect, send and receive. A certificate
// authority file is not supported here: Windows trusts its own store.
//
// A synchronous WinHTTP call cannot be relied on to end early (closing its handle from another thread
// does not end it everywhere), so a request given a cancel flag runs on a detached thread that owns all
// it uses, and the caller stops waiting for it when the flag rises; the thread ends by its total time.
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "alerts/http.h"

namespace veltrano::alerts {

namespace {

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

struct Handle {
  HINTERNET h = nullptr;
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
};

std::string win_reason(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "pas de reponse dans le temps imparti";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "nom d'hote introuvable";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "connexion refusee";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "certificat du serveur refuse";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
    case ERROR_WINHTTP_INVALID_URL:
      return "adresse refusee (http ou https seulement)";
    default:
      return "echec reseau (code " + std::to_string(code) + ")";
  }
}

HttpOutcome perform(const HttpCall& call) {
  HttpOutcome outcome;
  const auto fail = [&outcome] {
    outcome.error = win_reason(GetLastError());
    return outcome;
  };
  const std::wstring url = widen(call.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  wchar_t host[256] = {};
  std::vector<wchar_t> path(url.size() + 1);
  parts.lpszHostName = host;
  parts.dwHostNameLength = 256;
  parts.lpszUrlPath = path.data();
  parts.dwUrlPathLength = static_cast<DWORD>(path.size());
  std::vector<wchar_t> extra(url.size() + 1);
  parts.lpszExtraInfo = extra.data();
  parts.dwExtraInfoLength = static_cast<DWORD>(extra.size());
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) return fail();
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    outcome.error = "protocole refuse (http ou https seulement)";
    return outcome;
  }
  Handle session{WinHttpOpen(L"Veltrano-alerts", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0)};
  if (!session.h) return fail();
  const int step = static_cast<int>(call.total_time.count() / 4 > 0 ? call.total_time.count() / 4 : 1);
  WinHttpSetTimeouts(session.h, step, step, step, step);
  DWORD no_redirect = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(session.h, WINHTTP_OPTION_REDIRECT_POLICY, &no_redirect, sizeof no_redirect);
  Handle connection{WinHttpConnect(session.h, host, parts.nPort, 0)};
  if (!connection.h) return fail();
  const std::wstring target = std::wstring(path.data()) + extra.data();
  const std::wstring method = widen(call.method);
  Handle request{WinHttpOpenRequest(connection.h, method.c_str(), target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                    WINHTTP_DEFAULT_ACCEPT_TYPES,
                                    parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0)};
  if (!request.h) return fail();
  WinHttpSetOption(request.h, WINHTTP_OPTION_REDIRECT_POLICY, &no_redirect, sizeof no_redirect);
  std::wstring head;
  for (const auto& [name, value] : call.headers) head += widen(name + ": " + value + "\r\n");
  if (call.method == "POST") head += widen("Content-Type: " + call.content_type + "\r\n");
  const auto started = std::chrono::steady_clock::now();
  if (!WinHttpSendRequest(request.h, head.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : head.c_str(),
                          head.empty() ? 0 : static_cast<DWORD>(-1L),
                          call.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(call.body.data()),
                          static_cast<DWORD>(call.body.size()), static_cast<DWORD>(call.body.size()), 0))
    return fail();
  if (!WinHttpReceiveResponse(request.h, nullptr)) return fail();
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return fail();
  std::string body;
  for (;;) {
    if (std::chrono::steady_clock::now() - started > call.total_time) {
      outcome.error = "pas de reponse dans le temps imparti";
      return outcome;
    }
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request.h, &available)) return fail();
    if (available == 0) break;
    if (body.size() + available > kMaxAnswerBytes) {
      outcome.error = "reponse trop longue";
      return outcome;
    }
    const size_t at = body.size();
    body.resize(at + available);
    DWORD read = 0;
    if (!WinHttpReadData(request.h, body.data() + at, available, &read)) return fail();
    body.resize(at + read);
  }
  outcome.answered = true;
  outcome.status = static_cast<int>(status);
  outcome.body = std::move(body);
  return outcome;
}

class WinHttpSender final : public HttpSender {
 public:
  HttpOutcome send(const HttpCall& call) override {
    if (!call.cancel) return perform(call);
    struct Shared {
      std::mutex mutex;
      std::condition_variable finished;
      bool done = false;
      HttpCall call;
      HttpOutcome outcome;
    };
    auto shared = std::make_shared<Shared>();
    shared->call = call;
    shared->call.cancel = nullptr;
    std::thread([shared] {
      HttpOutcome outcome = perform(shared->call);
      std::lock_guard lock(shared->mutex);
      shared->outcome = std::move(outcome);
      shared->done = true;
      shared->finished.notify_all();
    }).detach();
    std::unique_lock lock(shared->mutex);
    while (!shared->done) {
      if (call.cancel->load()) {
        HttpOutcome cut;
        cut.error = "envoi interrompu (arret)";
        return cut;
      }
      // The flag is a plain atomic that nobody notifies: it is looked at every 20 ms.
      shared->finished.wait_for(lock, std::chrono::milliseconds(20));
    }
    return std::move(shared->outcome);
  }
};

}  // namespace

std::unique_ptr<HttpSender> make_http_sender(std::optional<std::filesystem::path>) {
  return std::make_unique<WinHttpSender>();
}

}  // namespace veltrano::alerts

// libcurl behind the seam: one easy handle per request (alerts are few; no connection is kept), no
// signals (the sender runs on worker threads), http and https alone, redirects returned, not followed.
#include <curl/curl.h>

#include <mutex>

#include "alerts/http.h"

namespace veltrano::alerts {

namespace {

struct Collected {
  std::string body;
  bool too_large = false;
};

size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* collected = static_cast<Collected*>(user);
  const size_t bytes = size * count;
  if (collected->body.size() + bytes > kMaxAnswerBytes) {
    collected->too_large = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  collected->body.append(data, bytes);
  return bytes;
}

int check_cancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<const std::atomic<bool>*>(user);
  return cancel && cancel->load() ? 1 : 0;
}

std::string curl_reason(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return "pas de reponse dans le temps imparti";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "nom d'hote introuvable";
    case CURLE_COULDNT_CONNECT:
      return "connexion refusee";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
      return "certificat du serveur refuse";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "protocole refuse (http ou https seulement)";
    case CURLE_ABORTED_BY_CALLBACK:
      return "envoi interrompu (arret)";
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return "connexion coupee";
    default:
      // curl_easy_strerror names the failure without the address, unlike the error buffer.
      return std::string("echec reseau (") + curl_easy_strerror(code) + ")";
  }
}

class CurlSender final : public HttpSender {
 public:
  explicit CurlSender(std::optional<std::filesystem::path> ca_file) : ca_file_(std::move(ca_file)) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  }

  HttpOutcome send(const HttpCall& call) override {
    HttpOutcome outcome;
    CURL* curl = curl_easy_init();
    if (!curl) {
      outcome.error = "client HTTP indisponible";
      return outcome;
    }
    Collected collected;
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : call.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
    if (call.method == "POST") {
      headers = curl_slist_append(headers, ("Content-Type: " + call.content_type).c_str());
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.data());
    } else {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip
    curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(call.total_time.count()));
    const long connect_ms = static_cast<long>(std::min<long long>(call.total_time.count(), 10'000));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &collected);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Veltrano-alerts");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (call.cancel) {
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, check_cancel);
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(call.cancel));
    }
    if (ca_file_) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file_->string().c_str());
    const CURLcode code = curl_easy_perform(curl);
    if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      outcome.answered = true;
      outcome.status = static_cast<int>(status);
      outcome.body = std::move(collected.body);
    } else {
      outcome.error = collected.too_large ? "reponse trop longue" : curl_reason(code);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return outcome;
  }

 private:
  std::optional<std::filesystem::path> ca_file_;
};

}  // namespace

std::unique_ptr<HttpSender> make_http_sender(std::optional<std::filesystem::path> ca_file) {
  return std::make_unique<CurlSender>(std::move(ca_file));
}

}  // namespace veltrano::alerts

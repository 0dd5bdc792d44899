// The guard's state file: one per account, a round trip keeps everything, a damaged file is reported and
// left as it was, and a server name never leads out of the state folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/error.h"
#include "guard/state.h"
#include "support/temp_folder.h"

namespace veltrano::guard {
namespace {

std::string content(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

GuardState full_state() {
  GuardState s;
  s.server = "Broker-Live 3";
  s.login = 5012345;
  s.initial_balance = 10000.0;
  s.highest_balance = 10800.5;
  s.highest_equity = 10912.25;
  s.last_reading = 1772413200.0;
  s.day = 20514;
  s.day_start_equity = 10020.0;
  s.unseen = {{1772400000.0, 1772410000.0}};
  s.day_results = {{20513, 800.0}, {20514, -600.0}};
  s.days_traded = {20513, 20514};
  s.halts = {{"daily_loss", "Limite de perte du jour: ...", 1772413100.0, 1772496000.0, true, false},
             {"profit_target", "Objectif de profit atteint", 1772413150.0, std::nullopt, false, false}};
  return s;
}

TEST(GuardState, SavedAndLoadedWhole) {
  testing::TempFolder folder;
  GuardStateStore store(folder.path() / "state");
  const GuardState s = full_state();
  store.save(s);
  EXPECT_EQ(state_to_json(store.load(s.server, s.login)), state_to_json(s));
  // Another account has its own, fresh state.
  const GuardState other = store.load(s.server, s.login + 1);
  EXPECT_FALSE(other.initial_balance.has_value());
  EXPECT_EQ(other.login, s.login + 1);
  EXPECT_FALSE(std::filesystem::exists(store.file_for(s.server, s.login).string() + ".tmp"));
}

TEST(GuardState, ServerNamesStayInTheFolderAndApart) {
  testing::TempFolder folder;
  GuardStateStore store(folder.path());
  const char* names[] = {"../../etc/passwd", "a/b", "a_2Fb", "C:\\x", "", "Serveur \xc3\xa9t\xc3\xa9"};
  std::set<std::filesystem::path> files;
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::filesystem::path file = store.file_for(name, 7);
    EXPECT_EQ(file.parent_path(), folder.path());
    EXPECT_EQ(file.filename().string().find_first_not_of(
                  "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_."),
              std::string::npos);
    files.insert(file);
  }
  EXPECT_EQ(files.size(), std::size(names));
}

TEST(GuardState, ADamagedFileIsReportedAndKept) {
  const std::string good = state_to_json(full_state()).dump(2);
  const struct {
    const char* name;
    std::string text;
    const char* says;
  } rows[] = {
      {"cut short", good.substr(0, good.size() / 2), "JSON invalide"},
      {"too deep", std::string(100, '[') + std::string(100, ']'), "imbrique"},
      {"a field of the wrong type", [&] {
         nlohmann::json j = nlohmann::json::parse(good);
         j["highest_equity"] = "beaucoup";
         return j.dump();
       }(), "highest_equity"},
      {"a bad date", [&] {
         nlohmann::json j = nlohmann::json::parse(good);
         j["days_traded"][0] = "2026-02-30";
         return j.dump();
       }(), "days_traded"},
      {"another account's file", [&] {
         nlohmann::json j = nlohmann::json::parse(good);
         j["login"] = 1;
         return j.dump();
       }(), "autre compte"},
      {"an unknown format", [&] {
         nlohmann::json j = nlohmann::json::parse(good);
         j["format"] = 2;
         return j.dump();
       }(), "format"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempFolder folder;
    GuardStateStore store(folder.path());
    const GuardState s = full_state();
    const std::filesystem::path file = store.file_for(s.server, s.login);
    write(file, row.text);
    try {
      store.load(s.server, s.login);
      ADD_FAILURE() << "loaded";
    } catch (const Error& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("Etat du garde illisible"), std::string::npos) << message;
      EXPECT_NE(message.find(file.string()), std::string::npos) << message;
      EXPECT_NE(message.find(row.says), std::string::npos) << message;
    }
    EXPECT_THROW(store.save(s), Error);
    EXPECT_EQ(content(file), row.text);
  }
}

}  // namespace
}  // namespace veltrano::guard

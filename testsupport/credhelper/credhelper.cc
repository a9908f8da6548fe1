#include "testsupport/credhelper/credhelper.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testsupport/common/common.h"
#include "testsupport/fakeprogram/fakeprogram.h"

namespace testsupport::credhelper {

FakeHelper::FakeHelper(const std::string& bin_dir, std::string_view suffix, const std::string& state_dir, Form form)
    : state_(state_dir) {
  MakeDirs(state_);
  const nlohmann::json description = {{"kind", "credential-helper"}, {"state", state_}};
  const std::string name = fmt::format("{}/docker-credential-{}", bin_dir, suffix);
  // With kProgram, the program itself goes in bin_dir under the helper's name.
  if (form == Form::kProgram) {
    program_ = fakeprogram::WriteWithDescription(name, description);
    return;
  }
#ifdef _WIN32
  // The real program is kept in the state folder as "helper". The .cmd file in bin_dir passes all
  // of its arguments (%*) on to it.
  std::string exe = fakeprogram::WriteWithDescription(state_ + "/helper", description);
  program_ = name + ".cmd";
  WriteFile(program_, fmt::format("@\"{}\" %*\r\n", exe));
#else
  // kBatch on any other host throws, so no helper is installed.
  throw std::runtime_error("batch-file credential helpers exist on Windows only");
#endif
}

void FakeHelper::Seed(std::string_view server, std::string_view username, std::string_view secret) {
  std::string file = state_ + "/store.json";
  nlohmann::json store = nlohmann::json::object();
  std::string old = ReadFile(file);
  // Empty store text starts a fresh object. Other servers' entries are kept, and a server that is
  // already there is replaced.
  if (!old.empty()) store = nlohmann::json::parse(old);
  store[std::string(server)] = {{"Username", username}, {"Secret", secret}};
  WriteFile(file, store.dump());
}

void FakeHelper::FailWith(std::string_view action, std::string_view output, int status) {
  // One file per action, e.g. fail.get, which the helper checks before doing any work.
  WriteFile(fmt::format("{}/fail.{}", state_, action),
            nlohmann::json{{"output", output}, {"status", status}}.dump());
}

void FakeHelper::SleepOnGet(double seconds) { WriteFile(state_ + "/sleep", fmt::format("{}", seconds)); }

std::vector<Call> FakeHelper::Calls() const {
  std::vector<Call> calls;
  std::istringstream lines(ReadFile(state_ + "/calls.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line);
    calls.push_back({j["action"], j["input"], j["start"], j["end"]});
  }
  // The helper appends its record only when a run finishes, so overlapping runs appear in the
  // order they ended; sorting by start restores the order in which they began.
  std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.start < b.start; });
  return calls;
}

std::string FakeHelper::StoreJSON() const { return ReadFile(state_ + "/store.json"); }

}  // namespace testsupport::credhelper

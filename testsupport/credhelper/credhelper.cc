#include "testsupport/credhelper/credhelper.h"

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testsupport/common/common.h"

namespace testsupport::credhelper {
namespace {

// The helper itself. State files in the directory given on its first line:
//   store.json        {"server": {"Username": ..., "Secret": ...}}
//   calls.jsonl       one record per run
//   fail.<action>     {"output": ..., "status": ...}
//   sleep             seconds to sleep in "get"
constexpr const char* kHelperScript = R"PY(#!/usr/bin/python3
import json, os, sys, time
STATE = %STATE%
start = time.time()
action = sys.argv[1] if len(sys.argv) > 1 else ""
data = sys.stdin.buffer.read().decode("utf-8", "surrogateescape")

def path(name):
    return os.path.join(STATE, name)

def load():
    try:
        with open(path("store.json")) as f:
            return json.load(f)
    except FileNotFoundError:
        return {}

def finish(out, status):
    sys.stdout.write(out)
    sys.stdout.flush()
    rec = {"action": action, "input": data, "start": start, "end": time.time()}
    fd = os.open(path("calls.jsonl"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    os.write(fd, (json.dumps(rec) + "\n").encode())
    os.close(fd)
    sys.exit(status)

if action == "get" and os.path.exists(path("sleep")):
    with open(path("sleep")) as f:
        time.sleep(float(f.read()))
if os.path.exists(path("fail." + action)):
    with open(path("fail." + action)) as f:
        fail = json.load(f)
    finish(fail["output"], fail["status"])

store = load()
if action == "store":
    msg = json.loads(data)
    if not msg.get("ServerURL"):
        finish("no credentials server URL\n", 1)
    if not msg.get("Username"):
        finish("no credentials username\n", 1)
    store[msg["ServerURL"]] = {"Username": msg["Username"], "Secret": msg["Secret"]}
    with open(path("store.json"), "w") as f:
        json.dump(store, f)
    finish("", 0)
elif action == "get":
    if data not in store:
        finish("credentials not found in native keychain\n", 1)
    e = store[data]
    finish(json.dumps({"ServerURL": data, "Username": e["Username"], "Secret": e["Secret"]}) + "\n", 0)
elif action == "erase":
    if data not in store:
        finish("credentials not found in native keychain\n", 1)
    del store[data]
    with open(path("store.json"), "w") as f:
        json.dump(store, f)
    finish("", 0)
elif action == "list":
    finish(json.dumps({k: v["Username"] for k, v in store.items()}) + "\n", 0)
else:
    finish("unknown credential action `" + action + "`\n", 1)
)PY";

}  // namespace

FakeHelper::FakeHelper(const std::string& bin_dir, std::string_view suffix, const std::string& state_dir)
    : program_(fmt::format("{}/docker-credential-{}", bin_dir, suffix)), state_(state_dir) {
  std::filesystem::create_directories(state_);
  std::string script = kHelperScript;
  script.replace(script.find("%STATE%"), 7, nlohmann::json(state_).dump());
  WriteFile(program_, script, 0755);
}

void FakeHelper::Seed(std::string_view server, std::string_view username, std::string_view secret) {
  std::string file = state_ + "/store.json";
  nlohmann::json store = nlohmann::json::object();
  std::string old = ReadFile(file);
  if (!old.empty()) store = nlohmann::json::parse(old);
  store[std::string(server)] = {{"Username", username}, {"Secret", secret}};
  WriteFile(file, store.dump());
}

void FakeHelper::FailWith(std::string_view action, std::string_view output, int status) {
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
  std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.start < b.start; });
  return calls;
}

std::string FakeHelper::StoreJSON() const { return ReadFile(state_ + "/store.json"); }

}  // namespace testsupport::credhelper

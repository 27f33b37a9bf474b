#include "vantor/src/light_command.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <peripheral/PeripheralSrv.h>

#include "quor/msgs/msg_text.h"
#include "quor/os/quor.h"

extern char** environ;

namespace zelk {
namespace kest {

bool checkLightFormat(const std::string& format, std::string* error) {
  int conversions = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    size_t j = i + 1;
    if (j < format.size() && format[j] == '%') {
      i = j;
      continue;
    }
    while (j < format.size() && std::strchr("-+ 0#", format[j])) ++j;
    while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j]))) ++j;
    if (j >= format.size() || !std::strchr("diu", format[j])) {
      if (error) *error = "only %d, %i and %u conversions are allowed (at " + std::to_string(i) + ")";
      return false;
    }
    if (++conversions > 5) {
      if (error) *error = "more than five conversions";
      return false;
    }
    i = j;
  }
  return true;
}

std::string formatLight(const std::string& format, const std::vector<int>& args) {
  if (!checkLightFormat(format, nullptr)) return std::string();
  int a[5] = {0, 0, 0, 0, 0};
  for (size_t i = 0; i < args.size() && i < 5; ++i) a[i] = args[i];
  char buffer[1024] = {0};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  std::snprintf(buffer, 1023, format.c_str(), a[0], a[1], a[2], a[3], a[4]);
#pragma GCC diagnostic pop
  return std::string(buffer);
}

bool splitCommand(const std::string& line, std::vector<std::string>& words, std::string* error) {
  words.clear();
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\'') {
      const size_t end = line.find('\'', i + 1);
      if (end == std::string::npos) {
        if (error) *error = "unterminated ' quote";
        return false;
      }
      word += line.substr(i + 1, end - i - 1);
      i = end;
    } else if (c == '"') {
      size_t j = i + 1;
      for (; j < line.size() && line[j] != '"'; ++j) {
        if (line[j] == '\\' && j + 1 < line.size() && (line[j + 1] == '"' || line[j + 1] == '\\')) ++j;
        word += line[j];
      }
      if (j >= line.size()) {
        if (error) *error = "unterminated \" quote";
        return false;
      }
      i = j;
    } else if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
    } else {
      word += c;
    }
  }
  if (in_word) words.push_back(word);
  if (words.empty()) {
    if (error) *error = "empty command";
    return false;
  }
  return true;
}

namespace {

using Peripheral = quor::peripheral::PeripheralSrv;

// One client per service name, kept for the life of the process (the node
// handle holds on to registered clients).
std::shared_ptr<quor::ServiceClient<Peripheral>> peripheralClient(const std::string& service) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<quor::ServiceClient<Peripheral>>> clients;
  std::lock_guard<std::mutex> lock(mutex);
  auto& client = clients[service];
  if (!client) {
    client = std::make_shared<quor::ServiceClient<Peripheral>>(service);
    quor::nh()->serviceClient(*client);
  }
  return client;
}

bool serviceKnown(const std::string& service) {
  std::vector<quor::ShapeTopicInfo> services;
  quor::getServiceList(services);
  for (const auto& s : services)
    if (s.topic == service + "|svc") return true;
  return false;
}

int callPeripheral(const std::string& service, const std::string& json, std::string* why) {
  Peripheral::Request request;
  try {
    quor::json::text::Document check(json);  // refuses what parse() would only print about
  } catch (const std::exception& e) {
    if (why) *why = std::string("bad request: ") + e.what();
    return -1;
  }
  request.parse(&request, json);
  // Without a server the client would wait for one; the loop must not.
  if (!serviceKnown(service)) {
    if (why) *why = "no server of " + service;
    return -1;
  }
  Peripheral::Response response;
  if (!peripheralClient(service)->call(request, response, 3.0)) {
    if (why) *why = "call of " + service + " failed";
    return -1;
  }
  return 0;
}

int spawn(const std::vector<std::string>& words, std::string* why) {
  std::vector<char*> argv;
  for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    if (why) *why = std::string("cannot start ") + words[0] + ": " + std::strerror(rc);
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      if (why) *why = std::string("wait failed: ") + std::strerror(errno);
      return -1;
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (why) *why = "ended by signal " + std::to_string(WTERMSIG(status));
  return 128 + WTERMSIG(status);
}

}  // namespace

int runLightCommand(const std::string& line, std::string* why) {
  std::vector<std::string> words;
  if (!splitCommand(line, words, why)) return -1;
  if (words.size() == 5 && words[0] == "quorservice" && words[1] == "call" && words[3] == quor::peripheral::PERIPHERALSRV)
    return callPeripheral(words[2], words[4], why);
  return spawn(words, why);
}

}  // namespace kest
}  // namespace zelk

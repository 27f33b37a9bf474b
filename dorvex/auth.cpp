#include "dorvex/auth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <yaml-cpp/yaml.h>
#include "quor/os/core.h"
#include "quor/os/param.h"
#include "robotkit/imptdata.h"
#include "robotkit/mtrace.h"

namespace dorvex {


namespace {

constexpr const char* kScheme = "pbkdf2-sha256";
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;

std::mutex g_pw_mutex;
std::string g_hash;  // hash of the password in force

std::string toHex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

bool fromHex(const std::string& text, std::vector<unsigned char>& out) {
  if (text.size() % 2) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = text[i + k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else return false;
    }
    out.push_back(static_cast<unsigned char>(v));
  }
  return true;
}

bool isDefaultForm(const std::string& s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool derive(const std::string& password, const unsigned char* salt, size_t salt_len, unsigned iterations,
            unsigned char* out) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, static_cast<int>(salt_len),
                           static_cast<int>(iterations), EVP_sha256(), static_cast<int>(kHashBytes), out) == 1;
}

// Reads the default password, creating it at random when the file is missing.
bool loadDefault(std::string& out) {
  const std::string path = PasswordStore::defaultPasswordFile();
  {
    std::ifstream in(path);
    if (in) {
      std::string line;
      std::getline(in, line);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
      if (isDefaultForm(line)) {
        out = line;
        return true;
      }
      ROBOTKIT_LOG(robotkit::LOG_ERROR, "default password file %s holds no 64 hex digits", path.c_str());
      return false;
    }
  }
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return false;
  out = toHex(raw, sizeof raw);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "cannot create default password file %s: %s", path.c_str(), std::strerror(errno));
    return true;  // in force for this run
  }
  const std::string text = out + "\n";
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok)
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "cannot write default password file %s", path.c_str());
  else
    ROBOTKIT_LOG(robotkit::LOG_WARN, "default password generated in %s", path.c_str());
  return true;
}

// Whether an existing file holds a YAML map (or nothing); a file that does
// not parse is never rewritten, so no key of it is lost.
bool yamlMapOrEmpty(const std::string& path) {
  try {
    YAML::Node root = YAML::LoadFile(path);
    return !root.IsDefined() || root.IsNull() || root.IsMap();
  } catch (const std::exception&) {
    return false;
  }
}

// Writes the hash under "passwd", other keys kept; the file is created 0600.
bool storeHash(const std::string& hash) {
  const std::string path = PasswordStore::passwordFile();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "cannot open %s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  ::fchmod(fd, 0600);
  ::close(fd);
  if (!yamlMapOrEmpty(path)) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "%s holds no YAML map; left unchanged", path.c_str());
    return false;
  }
  quor::Param param(path);
  if (!param.set("passwd", hash)) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "cannot write %s", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::string PasswordStore::passwordFile() { return robotkit::ImptData::dataDir() + "/.robot.yaml"; }

std::string PasswordStore::defaultPasswordFile() {
  const char* env = std::getenv("DORVEX_DEFAULT_PASSWD_FILE");
  if (env && *env) return env;
  return quor::path::etc() + "/dorvex/default_passwd";
}

std::string PasswordStore::hash(const std::string& password, unsigned iterations) {
  unsigned char salt[kSaltBytes];
  unsigned char out[kHashBytes];
  if (RAND_bytes(salt, sizeof salt) != 1 || !derive(password, salt, sizeof salt, iterations, out)) return std::string();
  return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + toHex(salt, sizeof salt) + "$" +
         toHex(out, sizeof out);
}

bool PasswordStore::isHash(const std::string& stored) {
  return stored.compare(0, std::strlen(kScheme) + 1, std::string(kScheme) + "$") == 0;
}

bool PasswordStore::matches(const std::string& stored, const std::string& password) {
  if (!isHash(stored)) return false;
  std::vector<std::string> parts;
  std::stringstream ss(stored);
  std::string part;
  while (std::getline(ss, part, '$')) parts.push_back(part);
  if (parts.size() != 4) return false;
  char* end = nullptr;
  const unsigned long iterations = std::strtoul(parts[1].c_str(), &end, 10);
  if (!end || *end || iterations < 1 || iterations > 10000000) return false;
  std::vector<unsigned char> salt, want;
  if (!fromHex(parts[2], salt) || salt.empty() || !fromHex(parts[3], want) || want.size() != kHashBytes) return false;
  unsigned char got[kHashBytes];
  if (!derive(password, salt.data(), salt.size(), static_cast<unsigned>(iterations), got)) return false;
  return CRYPTO_memcmp(got, want.data(), kHashBytes) == 0;
}

bool PasswordStore::init() {
  ROBOTKIT_LOG(robotkit::LOG_INFO, "init_config");
  const std::string path = passwordFile();
  std::string stored;
  bool parsable = true;
  {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode) && (st.st_mode & 077)) ::chmod(path.c_str(), 0600);
      parsable = yamlMapOrEmpty(path);
      if (parsable) quor::Param(path).get("passwd", stored);
    }
  }
  std::string hash_text;
  bool write = false;
  if (stored.empty()) {
    std::string def;
    if (!loadDefault(def)) return false;
    hash_text = hash(def);
    write = true;
  } else if (isHash(stored)) {
    hash_text = stored;
  } else {
    ROBOTKIT_LOG(robotkit::LOG_WARN, "clear-text password in %s rewritten hashed", path.c_str());
    hash_text = hash(stored);
    write = true;
  }
  {
    std::lock_guard<std::mutex> lock(g_pw_mutex);
    g_hash = hash_text;
  }
  if (!parsable) {
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "%s is not a YAML map; not rewritten", path.c_str());
    return false;
  }
  return write ? storeHash(hash_text) : true;
}

bool PasswordStore::verify(const std::string& password) {
  std::string h;
  {
    std::lock_guard<std::mutex> lock(g_pw_mutex);
    h = g_hash;
  }
  return !h.empty() && matches(h, password);
}

bool PasswordStore::set(const std::string& password) {
  if (password.empty()) return false;
  const std::string h = hash(password);
  if (h.empty() || !storeHash(h)) return false;
  std::lock_guard<std::mutex> lock(g_pw_mutex);
  g_hash = h;
  return true;
}

TokenTable& TokenTable::instance() {
  static TokenTable* table = new TokenTable;  // used by server threads until exit
  return *table;
}

void TokenTable::expireLocked(Clock::time_point t) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return t - e.used >= kIdle; }),
                 entries_.end());
}

std::string TokenTable::issue() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return std::string();
  std::string token = toHex(raw, sizeof raw);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto t = now();
  expireLocked(t);
  while (entries_.size() >= kCapacity) entries_.erase(entries_.begin());
  entries_.push_back({token, t});
  return token;
}

bool TokenTable::check(const std::string& token) {
  if (token.size() != 32) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto t = now();
  expireLocked(t);
  bool found = false;
  for (auto& e : entries_) {
    // Every entry is compared, so the time does not tell which one matched.
    const bool eq = CRYPTO_memcmp(e.token.data(), token.data(), 32) == 0;
    if (eq) e.used = t;
    found = found || eq;
  }
  return found;
}

void TokenTable::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
}

size_t TokenTable::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  expireLocked(now());
  return entries_.size();
}

void TokenTable::setClock(Clock::time_point (*fn)()) {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_ = fn;
}

bool authEnforced() {
  const char* env = std::getenv("DORVEX_AUTH");
  return !(env && std::strcmp(env, "0") == 0);
}

std::string tokenFromHeaders(const std::string& cookie, const std::string& authorization) {
  static const std::string bearer = "Bearer ";
  if (authorization.compare(0, bearer.size(), bearer) == 0) {
    std::string t = authorization.substr(bearer.size());
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return t;
  }
  // Cookie: "a=b; dorvex_session=<token>; c=d"
  size_t pos = 0;
  while (pos < cookie.size()) {
    size_t end = cookie.find(';', pos);
    if (end == std::string::npos) end = cookie.size();
    std::string item = cookie.substr(pos, end - pos);
    while (!item.empty() && item.front() == ' ') item.erase(0, 1);
    static const std::string key = "dorvex_session=";
    if (item.compare(0, key.size(), key) == 0) return item.substr(key.size());
    pos = end + 1;
  }
  return std::string();
}

bool constantTimeEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- failed logins ------------------------------------------------------------

constexpr size_t LoginGuard::kPerAddress;
constexpr size_t LoginGuard::kGlobal;
constexpr size_t LoginGuard::kGlobalMax;
constexpr std::chrono::seconds LoginGuard::kHold;
constexpr std::chrono::seconds LoginGuard::kSlowHold;
constexpr size_t LoginGuard::kAddresses;

LoginGuard& LoginGuard::instance() {
  static LoginGuard guard;
  return guard;
}

void LoginGuard::pruneLocked(Clock::time_point now) {
  const auto minute = std::chrono::minutes(1);
  while (!all_.empty() && now - all_.front() >= minute) all_.pop_front();
  for (auto it = by_address_.begin(); it != by_address_.end();) {
    auto& times = it->second;
    while (!times.empty() && now - times.front() >= minute) times.pop_front();
    it = times.empty() ? by_address_.erase(it) : std::next(it);
  }
}

long LoginGuard::lockedFor(const std::string& address, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  pruneLocked(now);
  const std::deque<Clock::time_point>* times = &all_;
  if (all_.size() < kGlobalMax) {
    auto it = by_address_.find(address);
    if (it == by_address_.end() || it->second.size() < kPerAddress) return 0;
    times = &it->second;
  }
  const auto left = times->front() + std::chrono::minutes(1) - now;
  const long s = static_cast<long>(std::chrono::ceil<std::chrono::seconds>(left).count());
  return s > 0 ? s : 1;
}

LoginGuard::Clock::duration LoginGuard::fail(const std::string& address, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  pruneLocked(now);
  if (!by_address_.count(address) && by_address_.size() >= kAddresses) {
    // Forget the address whose newest failure is oldest.
    auto oldest = by_address_.begin();
    for (auto it = by_address_.begin(); it != by_address_.end(); ++it)
      if (it->second.back() < oldest->second.back()) oldest = it;
    by_address_.erase(oldest);
  }
  auto& times = by_address_[address];
  times.push_back(now);
  if (times.size() == kPerAddress)
    ROBOTKIT_LOG(robotkit::LOG_ERROR, "%zu failed logins from %s within a minute: its logins are refused for a minute",
                 kPerAddress, address.c_str());
  all_.push_back(now);
  if (all_.size() == kGlobalMax)
    ROBOTKIT_LOG(robotkit::LOG_ERROR,
                 "%zu failed logins within a minute: every login is refused until the oldest is a minute old",
                 kGlobalMax);
  if (all_.size() > kGlobal) return kSlowHold;
  return kHold;
}

void LoginGuard::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  by_address_.clear();
  all_.clear();
}

}  // namespace dorvex

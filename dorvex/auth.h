#pragma once
// Password and session tokens of the robot manager.
//
// The password lives hashed under "passwd" in "<data folder>/.robot.yaml"
// (salted PBKDF2-HMAC-SHA256, "pbkdf2-sha256$<iterations>$<salt hex>$<hash hex>").
// When the file holds none, the default password is used: the content of
// DORVEX_DEFAULT_PASSWD_FILE (default "$QUOR_ROOT/etc/dorvex/default_passwd",
// 64 lower-case hex digits), generated at random and stored 0600 when missing.
// Neither a password, its hash nor a token is ever logged.
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace dorvex {

class PasswordStore {
 public:
  // Loads the password at start: default when missing or empty, a clear-text
  // value rewritten hashed. False when the files could not be written (the
  // password still holds for this run).
  static bool init();
  // Constant-time check of a password against the stored hash.
  static bool verify(const std::string& password);
  // Stores a new password (hashed) in the password file.
  static bool set(const std::string& password);

  static std::string passwordFile();
  static std::string defaultPasswordFile();

  // Hash text of a password with a new random salt.
  static std::string hash(const std::string& password, unsigned iterations = kIterations);
  // Whether `stored` has the hash form this store writes.
  static bool isHash(const std::string& stored);
  // Constant-time comparison of a password with a hash text.
  static bool matches(const std::string& stored, const std::string& password);

  static constexpr unsigned kIterations = 100000;
};

// Session tokens issued after a successful login: 128 random bits as 32
// lower-case hex digits, at most kCapacity (the oldest is dropped), expired
// after kIdle without use. Kept in memory only.
class TokenTable {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kCapacity = 32;
  static constexpr std::chrono::hours kIdle{8};

  static TokenTable& instance();

  std::string issue();
  // Constant-time search; a match refreshes the token's idle time.
  bool check(const std::string& token);
  void clear();
  size_t size();

  // Test hook: the clock the table reads.
  void setClock(Clock::time_point (*now)());

 private:
  struct Entry {
    std::string token;
    Clock::time_point used;
  };
  Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }
  void expireLocked(Clock::time_point now);

  std::mutex mutex_;
  std::vector<Entry> entries_;  // oldest first
  Clock::time_point (*clock_)() = nullptr;
};

// Failed logins, counted per client address. An address with kPerAddress
// failures within the last minute is refused unchecked until the oldest of
// them is a minute old. Over kGlobal failures a minute from all addresses
// together each failure is answered later (kSlowHold instead of kHold), so
// many addresses guess slower; at kGlobalMax every address is refused
// unchecked until the oldest of them is a minute old, so guesses stay
// bounded however many addresses make them. Below that, a correct password
// from an address that is not locked always passes.
class LoginGuard {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kPerAddress = 10;
  static constexpr size_t kGlobal = 30;
  static constexpr size_t kGlobalMax = 60;
  static constexpr std::chrono::seconds kHold{1};
  static constexpr std::chrono::seconds kSlowHold{5};
  // Addresses remembered at once (those with the oldest failures go first).
  static constexpr size_t kAddresses = 4096;

  static LoginGuard& instance();
  // Whole seconds until `address` may try again; 0 when it may now.
  long lockedFor(const std::string& address, Clock::time_point now);
  // Records a failure of `address`; the time its answer is held.
  Clock::duration fail(const std::string& address, Clock::time_point now);
  void clear();

 private:
  void pruneLocked(Clock::time_point now);

  std::mutex mutex_;
  std::map<std::string, std::deque<Clock::time_point>> by_address_;
  std::deque<Clock::time_point> all_;
};

// Whether the websocket handshakes need a token (DORVEX_AUTH, default on;
// "0" turns it off).
bool authEnforced();

// Token of a handshake: cookie "dorvex_session" or "Authorization: Bearer".
std::string tokenFromHeaders(const std::string& cookie, const std::string& authorization);

// Constant-time equality of two texts (the length is not hidden).
bool constantTimeEquals(const std::string& a, const std::string& b);

}  // namespace dorvex

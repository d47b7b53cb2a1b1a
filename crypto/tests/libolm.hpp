// A thin wrapper over Debian's libolm, the independent implementation our module is checked
// against. Every call that fails in libolm fails the running test with libolm's error text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace libolm {

struct Encrypted {
  int type;
  std::string body;
};

class Account {
 public:
  Account();
  ~Account();
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;
  static std::unique_ptr<Account> unpickle(const std::string& pickle, const std::string& key, std::string* error);
  std::string pickle(const std::string& key);
  std::string identityKeys();  // JSON
  std::string curve25519();
  std::string ed25519();
  std::string sign(const std::string& message);
  void generateOneTimeKeys(std::size_t n);
  std::string oneTimeKeys();  // {"curve25519":{id:key}}
  void generateFallbackKey();
  std::string fallbackKey();
  void markKeysAsPublished();
  void* raw() { return account_; }

 private:
  std::vector<std::uint8_t> mem_;
  void* account_;
};

class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  static std::unique_ptr<Session> outbound(Account& a, const std::string& identity, const std::string& one_time);
  // Creates the inbound session and removes the used one-time key; nullptr with the error on failure.
  static std::unique_ptr<Session> inbound(Account& a, const std::string& identity, const std::string& body,
                                          std::string* error);
  static std::unique_ptr<Session> unpickle(const std::string& pickle, const std::string& key, std::string* error);
  std::string pickle(const std::string& key);
  std::string id();
  Encrypted encrypt(const std::string& plaintext);
  // Returns false with libolm's error on failure.
  bool decrypt(int type, const std::string& body, std::string* plaintext);
  bool matches(const std::string& identity, const std::string& body);
  bool hasReceived();

 private:
  std::vector<std::uint8_t> mem_;
  void* session_;
};

// libolm's Ed25519 verification.
bool verify(const std::string& key, const std::string& message, const std::string& signature);

class GroupOut {
 public:
  GroupOut();
  ~GroupOut();
  static std::unique_ptr<GroupOut> unpickle(const std::string& pickle, const std::string& key, std::string* error);
  std::string pickle(const std::string& key);
  std::string id();
  std::string sessionKey();
  std::uint32_t index();
  std::string encrypt(const std::string& plaintext);

 private:
  explicit GroupOut(bool);
  std::vector<std::uint8_t> mem_;
  void* s_;
};

class GroupIn {
 public:
  ~GroupIn();
  static std::unique_ptr<GroupIn> fromSessionKey(const std::string& key, std::string* error);
  static std::unique_ptr<GroupIn> import(const std::string& key, std::string* error);
  static std::unique_ptr<GroupIn> unpickle(const std::string& pickle, const std::string& key, std::string* error);
  std::string pickle(const std::string& key);
  std::string id();
  std::uint32_t firstKnownIndex();
  bool decrypt(const std::string& message, std::string* plaintext, std::uint32_t* index);
  // Empty when libolm refuses.
  std::string exportAt(std::uint32_t index);

 private:
  GroupIn();
  std::vector<std::uint8_t> mem_;
  void* s_;
};

}  // namespace libolm

// Which user account the gateway is bound to. AccountModule is the facade the runtime asks
// (isLogin, getUid, whether a peer belongs to the account); ZebAccountDelegate behind it reads the
// uid from the device image's uid command, falls back to the cloud client, keeps the uid of the
// last logon notice and passes logon and logout on to the account-state listener. AccountInfo is
// the uid with its hash that the device identity holds.
#pragma once

#include <mutex>
#include <string>

namespace rux {

class IZebAccountStateListener {
 public:
  virtual ~IZebAccountStateListener() = default;
  virtual void onAccountLogin(const std::string& new_uid) = 0;
  virtual void onAccountLogout(const std::string& old_uid) = 0;
  virtual void onAccountChange(const std::string& old_uid, const std::string& new_uid) = 0;
};

class AccountProvider {
 public:
  virtual ~AccountProvider() = default;
  virtual bool isLogin() = 0;
  virtual std::string getUid() = 0;
};

class IZebAccountDelegate {
 public:
  // The process's ZebAccountDelegate.
  static IZebAccountDelegate* getInstance();
  virtual ~IZebAccountDelegate() = default;
  virtual std::string GetUid() = 0;
  virtual void setListener(IZebAccountStateListener* listener) = 0;
  virtual bool isLogin() = 0;
  virtual void onLogon(const std::string& uid) = 0;
  virtual void onLogout() = 0;
};

class ZebAccountDelegate : public IZebAccountDelegate {
 public:
  static ZebAccountDelegate& getInstance();

  // The uid command's answer; when it prints nothing, the cloud client's uid in decimal; empty
  // when neither has one. The answer replaces the stored uid.
  std::string GetUid() override;
  // GetUid for the system's account id already read (empty: asks the cloud client).
  std::string UidFrom(const std::string& system_uid);
  void setListener(IZebAccountStateListener* listener) override;
  // Whether the uid command prints a uid (the stored uid is not consulted).
  bool isLogin() override;
  // A non-empty uid is stored and reported to the listener; "new Account logon" is logged always.
  void onLogon(const std::string& uid) override;
  // Clears the stored uid and reports the old one to the listener.
  void onLogout() override;

 private:
  ZebAccountDelegate() = default;

  std::mutex mutex_;  // uid_ and listener_; never held while the listener runs
  std::string uid_;
  IZebAccountStateListener* listener_ = nullptr;
};

// Same-account answers of AccountModule::verifyDevice.
enum AccountCheck : int { kAccountCheckFailed = -1, kSameAccount = 1, kOtherAccount = 2 };

class AccountModule : public AccountProvider {
 public:
  static AccountModule& getInstance();

  bool isLogin() override;
  std::string getUid() override;
  // Hands a non-null listener (kept alive by the caller) to the delegate.
  void setAccountStateListener(IZebAccountStateListener* listener);
  // Asks the cloud client whether the peer with this didHash belongs to the account.
  int verifyDevice(const std::string& did_hash);

 private:
  AccountModule();
  IZebAccountDelegate* delegate_;
};

class AccountInfo {
 public:
  AccountInfo() { refresh(); }
  // For an account id already read.
  explicit AccountInfo(const std::string& uid) { set(uid); }
  // uid from AccountModule::getUid, uid hash its lower-case hex SHA-1 (empty for no uid).
  void refresh();
  const std::string& getUid() const { return uid_; }
  const std::string& getUidHash() const { return uid_hash_; }

 private:
  void set(const std::string& uid);
  std::string uid_;
  std::string uid_hash_;
};

}  // namespace rux

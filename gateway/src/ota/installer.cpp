/*
 * Turns a downloaded package into installed firmware in one blocking pass, driven by Impl::start.
 * The header is read, the signature checked and the layout parsed from the signed bytes; only then
 * are services stopped, old images deleted and new ones split out of the package. install() then
 * works from the image files on disk and the versions kept in newVersion_, in the order BLE
 * bootloader, BLE application, Zigbee, kernel, root file system. Delayed calls supply the BLE
 * guard and the reboots, so they can run after the installer has returned.
 */
#include "ota/installer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "components/base/command_runner.h"
#include "components/base/logger.h"
#include "ota/ota_net.h"
#include "ota/zigbee_ota.h"

namespace velk {

namespace {

constexpr size_t kPageSize = 2048;

bool InstallerFileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

int run(const std::vector<std::string>& argv) { return util::CommandRunner::get().run(argv); }

// The signed part of the package, mapped read-only.
class MappedPrefix {
 public:
  // Leaves data_ null on any failure, and length() then gives 0, so a caller sees an empty range
  // instead of a bad pointer. The mapping stays valid after close(fd). The length must not exceed
  // the file, since touching a page wholly past its end raises SIGBUS.
  MappedPrefix(const std::string& path, size_t length) : length_(length) {
    if (length == 0) return;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    void* p = mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (p != MAP_FAILED) data_ = static_cast<const uint8_t*>(p);
  }
  ~MappedPrefix() {
    if (data_) munmap(const_cast<uint8_t*>(data_), length_);
  }
  const uint8_t* data() const { return data_; }
  size_t length() const { return data_ ? length_ : 0; }

 private:
  const uint8_t* data_ = nullptr;
  size_t length_;
};

}  // namespace

// A kind without a target gives an empty path, which callers must not take for a file name.
std::string OtaPaths::imageOf(eFirmwareKind kind) const {
  switch (kind) {
    case kFirmwareLinux:
      return linuxImage();
    case kFirmwareRootFs:
      return rootFsImage();
    case kFirmwareBleBoot:
      return bleBootImage();
    case kFirmwareBleApp:
      return bleAppImage();
    case kFirmwareZigbee:
      return zigbeeImage();
    default:
      return std::string();
  }
}

// The first line containing the key text anywhere is used, and one character after the key is
// skipped. "version=1.0.7" leaves "1.0.7", built up as 1, 10, 107. Every digit to the end of the
// line counts, so "1.0.7-rc2" gives 1072.
int getOldFirmwareBinVersion(const std::string& path, const std::string& key) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) {
    VLOGE("open file: %s error", path.c_str());
    return -1;
  }
  std::string taken;
  bool found = false;
  char line[99];
  // fgets takes at most 98 characters at a time; a longer line arrives in pieces, and a key split
  // between two of them is not found.
  while (!found && fgets(line, sizeof(line), f)) {
    const char* at = strstr(line, key.c_str());
    if (!at) continue;
    found = true;
    const char* rest = at + key.size();
    if (*rest) ++rest;  // the separator
    taken = rest;
    if (!taken.empty() && taken.back() == '\n') taken.pop_back();
  }
  fclose(f);
  if (!found) return 0;
  long long value = 0;
  for (char c : taken) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      // Clamped to the largest int. The check follows each digit, so the long long itself cannot
      // overflow and the final cast keeps the value.
      if (value > 0x7fffffff) return 0x7fffffff;
    }
  }
  return static_cast<int>(value);
}

// Holds the state that the steps hand to each other, for a single run. The event is held weakly,
// so an installation does not keep its receiver alive, and reports are dropped once the receiver
// is gone.
class Installer::Impl {
 public:
  Impl(const std::string& path, std::weak_ptr<InstallEvent> event, InstallerOptions options)
      : path_(path), event_(std::move(event)), opt_(std::move(options)) {}

  void start();

 private:
  bool getHeader();
  bool signature();
  bool checkLayout();
  void stopServices();
  void restartGuard();
  bool storeEveryFirmware();
  bool saveFile(FILE* in, uint64_t offset, uint32_t size, const std::string& path);
  void install();
  void installBle(const std::string& image, const char* key, int version, const char* which);
  void installZigbee();
  void installFlash(const std::string& info, const char* name, const std::string& image);
  void scheduleReboot();
  void reportProgress(uint8_t progress, bool ok);

  std::string path_;
  std::weak_ptr<InstallEvent> event_;
  InstallerOptions opt_;
  PackageHeader header_;
  // End of the bytes the signature covers: set by signature() and used by checkLayout() as the
  // length to map, so the two must run in that order.
  long signedEnd_ = 0;
  std::vector<FirmwareEntry> entries_;
  // Indexed by firmware kind; a kind that the package does not carry keeps version 0.
  int newVersion_[kFirmwareKinds] = {0};
  // Set once the services are down, so that restartGuard() does nothing on earlier failures and
  // starts the guard only once.
  bool guardStopped_ = false;
};

void Installer::Impl::reportProgress(uint8_t progress, bool ok) {
  if (auto e = event_.lock()) e->onInstallProgress(progress, ok);
}

// The reboot is delayed so that the caller can finish its reports and return first. Without a
// DelayedCalls object no reboot is scheduled.
void Installer::Impl::scheduleReboot() {
  if (opt_.delayed) opt_.delayed->afterSeconds(opt_.rebootDelaySeconds, RebootDevice);
}

// Fails only when the file cannot be opened. A short file still passes here, with the missing
// bytes left zero; its content is judged later by checkLayout().
bool Installer::Impl::getHeader() {
  FILE* f = fopen(path_.c_str(), "rb");
  if (!f) {
    VLOGE("open file:%s failed", path_.c_str());
    return false;
  }
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  fseek(f, 0, SEEK_SET);
  VLOGD("packet %s size : %ld Bytes", path_.c_str(), size);
  uint8_t raw[PackageHeader::kSize] = {0};
  size_t got = fread(raw, 1, sizeof(raw), f);
  fclose(f);
  DecodePackageHeader(raw, got, &header_);
  VLOGD("Header: magic_number:%.4s, header_len: %d, header_version: %d, utc_time: %u, firmware_number: %d, "
        "compression_algorithm: %d, header_crc : %x",
        header_.magic, header_.headerLen, header_.headerVersion, header_.utcTime, header_.firmwareNumber,
        header_.compression, header_.headerCrc);
  return true;
}

// A missing network module counts as a failed check, so nothing is installed without verification.
bool Installer::Impl::signature() {
  const OtaNetApi* net = OtaNet();
  if (net == nullptr || !net->verifySignature(path_, opt_.sign, &signedEnd_)) {
    VLOGE("sigin verify failed!");
    return false;
  }
  return true;
}

bool Installer::Impl::checkLayout() {
  // Only the signed bytes are mapped, so entries_ is built from data the signature covers and not
  // from anything appended behind it.
  MappedPrefix signedPart(path_, static_cast<size_t>(signedEnd_));
  ePackageCheck check = CheckPackageLayout(signedPart.data(), signedPart.length(), &header_, &entries_);
  if (check != kPackageOk) {
    VLOGE("bad package: %s", PackageCheckText(check));
    return false;
  }
  return true;
}

void Installer::Impl::stopServices() {
  // The guard goes first, because it would otherwise bring the BLE host back up.
  run({"killall", "procguard.sh"});
  run({"killall", "ncp_bt_host"});
  guardStopped_ = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(opt_.pauseMillis));
}

void Installer::Impl::restartGuard() {
  if (!guardStopped_) return;
  guardStopped_ = false;
  // The guard brings the BLE host back up as well.
  RunDetached({"procguard.sh"});
}

void Installer::Impl::start() {
  if (!getHeader()) {
    reportProgress(0, false);
    return;
  }
  reportProgress(55, true);
  if (!signature()) {
    VLOGE("ota sign verify failed!!!");
    reportProgress(0, false);
    return;
  }
  if (!checkLayout()) {
    reportProgress(0, false);
    return;
  }
  VLOGI("signature verify succeed");
  stopServices();
  // install() decides by file existence whether to update the BLE and Zigbee parts. An image left
  // from an earlier run would otherwise be installed although this package does not carry it.
  for (int k = 0; k < kFirmwareKinds; ++k) {
    const std::string target = opt_.paths.imageOf(static_cast<eFirmwareKind>(k));
    if (InstallerFileExists(target)) remove(target.c_str());
  }
  if (!storeEveryFirmware()) {
    restartGuard();
    reportProgress(0, false);
    return;
  }
  reportProgress(70, true);
  install();
}

bool Installer::Impl::storeEveryFirmware() {
  VLOGD("firmware_number = %d", header_.firmwareNumber);
  FILE* in = fopen(path_.c_str(), "rb");
  if (!in) {
    VLOGW("file open fialed: %s", path_.c_str());
    return false;
  }
  reportProgress(60, true);
  bool ok = true;
  for (size_t i = 0; i < entries_.size() && ok; ++i) {
    const FirmwareEntry& e = entries_[i];
    VLOGD("Firmware: %zu, len: %u, type[0]: 0x%02x type[1]:0x%02x, version:%u", i, e.len, e.type0, e.type1,
          e.version);
    newVersion_[e.kind] = static_cast<int>(e.version);
    const std::string target = opt_.paths.imageOf(e.kind);
    // e.len counts the entry's own header as well, while dataOffset points past it, so the header
    // size is taken off to get the image size.
    ok = saveFile(in, e.dataOffset, e.len - static_cast<uint32_t>(FirmwareEntry::kHeaderSize), target);
    if (ok) VLOGD("firmware:%s, stored succed.", target.c_str());
  }
  fclose(in);
  reportProgress(65, true);
  return ok;
}

// Copies in blocks of 2048 bytes, the last one shorter: 5000 bytes make (5000 + 2047) / 2048 = 3
// pages of 2048, 2048 and 904 bytes. An empty image succeeds without creating a file.
bool Installer::Impl::saveFile(FILE* in, uint64_t offset, uint32_t size, const std::string& path) {
  VLOGD("save: %s", path.c_str());
  const uint32_t pages = static_cast<uint32_t>((size + kPageSize - 1) / kPageSize);
  VLOGD("total_page_count = %u", pages);
  VLOGD("last_page_size= %zu", static_cast<size_t>(size % kPageSize));
  if (size == 0) return true;
  if (fseeko(in, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  const std::string dir = path.substr(0, path.rfind('/') + 1);
  // Makes each parent in turn: "/data/firmware/" gives "/data", then "/data/firmware". Starting at
  // 1 skips the leading slash. mkdir results are ignored because the folders usually exist; a real
  // failure shows up in fopen below.
  for (size_t p = 1; (p = dir.find('/', p)) != std::string::npos; ++p) mkdir(dir.substr(0, p).c_str(), 0775);
  FILE* out = fopen(path.c_str(), "wb");
  if (!out) {
    VLOGW("file open fialed: %s", path.c_str());
    return false;
  }
  std::vector<char> page(kPageSize);
  uint32_t left = size;
  bool ok = true;
  while (left > 0 && ok) {
    size_t n = left < kPageSize ? left : kPageSize;
    ok = fread(page.data(), 1, n, in) == n && fwrite(page.data(), 1, n, out) == n;
    left -= static_cast<uint32_t>(n);
  }
  // fclose writes out the last buffered bytes, so a full disk may only show here.
  if (fclose(out) != 0) ok = false;
  if (!ok) VLOGW("file write failed: %s", path.c_str());
  return ok;
}

// Needs the delayed calls for both the BLE guard and the reboots, so it refuses to begin without
// them.
void Installer::Impl::install() {
  if (!opt_.delayed) {
    VLOGE("no loop, nothing installed");
    restartGuard();
    reportProgress(0, false);
    return;
  }
  // The BLE scripts remove their image once the chip has taken it; one still there after the
  // guard period means the chip update hung.
  OtaPaths paths = opt_.paths;
  std::shared_ptr<InstallEvent> event = event_.lock();
  std::weak_ptr<DelayedCalls> delayed = opt_.delayed;
  unsigned rebootDelay = opt_.rebootDelaySeconds;
  // The call may fire after the installer is gone, so it captures copies and not `this`.
  // DelayedCalls is captured weakly, since a strong pointer inside its own pending call would keep
  // it alive.
  opt_.delayed->afterSeconds(opt_.bleGuardSeconds, [paths, event, delayed, rebootDelay] {
    if (!InstallerFileExists(paths.bleBootImage()) && !InstallerFileExists(paths.bleAppImage())) return;
    VLOGW("after 5 min, the BT update failed, then reboot.");
    if (event) event->onInstallProgress(0, false);
    if (auto d = delayed.lock()) d->afterSeconds(rebootDelay, RebootDevice);
  });

  if (InstallerFileExists(opt_.paths.bleBootImage())) {
    installBle(opt_.paths.bleBootImage(), "bootloader", newVersion_[kFirmwareBleBoot], "0");
  }
  reportProgress(75, true);
  if (InstallerFileExists(opt_.paths.bleAppImage())) {
    installBle(opt_.paths.bleAppImage(), "target", newVersion_[kFirmwareBleApp], "1");
  }
  reportProgress(80, true);
  // The outcome of the BLE update is read from the "ota" entry of the info file. A missing entry
  // gives 0 and counts as success; an unreadable file gives -1 and counts as failure.
  const int bleResult = getOldFirmwareBinVersion(opt_.paths.bleInfo(), "ota");
  if (bleResult != 0) {
    VLOGE("ble update failed, result: %d, then reboot.", bleResult);
    restartGuard();
    reportProgress(0, false);
    scheduleReboot();
    return;
  }
  reportProgress(85, true);
  if (InstallerFileExists(opt_.paths.zigbeeImage())) installZigbee();
  reportProgress(90, true);
  installFlash(opt_.paths.linuxInfo(), "linux", opt_.paths.linuxImage());
  reportProgress(95, true);
  installFlash(opt_.paths.rootFsInfo(), "root", opt_.paths.rootFsImage());
  reportProgress(100, true);
  restartGuard();
}

// `which` selects the chip image for the script: "0" the bootloader, "1" the application. The
// script's exit status is not used; install() judges the outcome from the BLE info file.
void Installer::Impl::installBle(const std::string& image, const char* key, int version, const char* which) {
  const int old = getOldFirmwareBinVersion(opt_.paths.bleInfo(), key);
  if (which[0] == '0') {
    VLOGD("old ble_boot_ver: %d, new ble_boot_ver: %d", old, version);
    VLOGD("update ble bootloader...");
  } else {
    VLOGD("old ble_app_ver: %d, new ble_app_ver: %d", old, version);
    VLOGD("update ble target...");
  }
  run({opt_.bleScriptDir + "/ble_fw_flash.sh", opt_.bleSerial, image, std::to_string(version), which});
}

void Installer::Impl::installZigbee() {
  const int old = getOldFirmwareBinVersion(opt_.paths.coordinatorInfo(), "coorVer");
  const int version = newVersion_[kFirmwareZigbee];
  VLOGD("old zigbee ver: %d, new zigbee ver: %d", old, version);
  // An unset updateZigbee counts as a failed update.
  const bool ok = opt_.updateZigbee && opt_.updateZigbee(opt_.paths.zigbeeImage(), version);
  if (ok) {
    VLOGD("update zigbee succeed!");
    remove(opt_.paths.zigbeeImage().c_str());
    return;
  }
  VLOGW("update zigbee failed!");
  reportProgress(0, false);
  scheduleReboot();
}

void Installer::Impl::installFlash(const std::string& info, const char* name, const std::string& image) {
  const int old = getOldFirmwareBinVersion(info, "version");
  // The kind is derived from the image path, so callers must pass exactly what linuxImage() or
  // rootFsImage() returns. Both version numbers serve only the log.
  const int version = newVersion_[image == opt_.paths.linuxImage() ? kFirmwareLinux : kFirmwareRootFs];
  VLOGD("old %s ver: %d, new %s ver: %d", name, old, name, version);
  VLOGD("update %s...", image == opt_.paths.linuxImage() ? "linux kernel" : "rootfs");
  run({"fw_update", image});
}

Installer::Installer(const std::string& packagePath, std::weak_ptr<InstallEvent> event, InstallerOptions options)
    : impl_(new Impl(packagePath, std::move(event), std::move(options))) {}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that class.
Installer::~Installer() = default;

void Installer::start() { impl_->start(); }

}  // namespace velk

// The system device where there is no change journal: every volume open fails with kUnsupported, so a
// caller learns at Init that it has to walk the tree instead. File information still comes from the file
// system it was given, like on Windows.
#include <utility>

#include "pkg/scanner/usn/device.h"

namespace quillon::usn {

namespace {

class posixDevice final : public Device {
 public:
  explicit posixDevice(fs::FileSystemPtr fsys) : fsys_(std::move(fsys)) {}

  base::Result<std::unique_ptr<Volume>> OpenVolume(const std::string& drive) override {
    return base::Error(base::ErrorKind::kUnsupported,
                       "open volume " + drive + ": change journal not available on this system");
  }

  base::Result<winfs::FileInformation> FileInfo(const std::string& path) override {
    return FileInfoByLstat(*fsys_, path);
  }

 private:
  const fs::FileSystemPtr fsys_;
};

}  // namespace

bool SystemIdentifiersAre128Bit() { return true; }

DevicePtr NewSystemDevice(fs::FileSystemPtr fsys) { return std::make_shared<posixDevice>(std::move(fsys)); }

}  // namespace quillon::usn

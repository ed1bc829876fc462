// The disk the boot-record scan reads: its geometry and sectors by CHS
// address or number, and a folder's free space.
#include "engine/core/support/disk.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zumio {
namespace {

// Layouts of the geometry requests.
struct BigGeometry {
  unsigned char heads;
  unsigned char sectors;
  unsigned int cylinders;
  // Nothing here reads it, but the layout belongs to the request, so it must keep its place and
  // type.
  unsigned long start;
};
struct SmallGeometry {
  unsigned char heads;
  unsigned char sectors;
  unsigned short cylinders;
  unsigned long start;
};

constexpr unsigned long kGetGeometryBig = 0x330;
constexpr unsigned long kGetGeometry = 0x301;
constexpr unsigned long kGetSectorSize = 0x1268;

// The default state means that no disk is open: Transfer refuses an empty device name or a zero
// sector size.
struct DiskState {
  std::string device;
  DiskGeometry geometry;
  DiskIdentity identity;  // what disk_open found at the path
};

// Opens a disk (a block or character device, or an image file) without
// waiting in open; with `identity`, only that same file is taken.
int OpenDevice(const char* path, int flags, const DiskIdentity* identity, DiskIdentity* found = nullptr) {
  const int fd = ::open(path, flags | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  // Checks the open descriptor and not the path, so the file that passes is the one that gets
  // used, even if the path changes meanwhile.
  const bool ok = ::fstat(fd, &st) == 0 && (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISREG(st.st_mode)) &&
                  (identity == nullptr || (st.st_dev == identity->dev && st.st_ino == identity->ino));
  if (found != nullptr) *found = {st.st_dev, st.st_ino};
  if (!ok) {
    ::close(fd);
    // Set after the close, which could change errno itself.
    errno = ENODEV;
    return -1;
  }
  return fd;
}

DiskState& State() {
  static DiskState state;
  return state;
}

bool Transfer(uint64_t sector, uint16_t count, void* buffer, bool write) {
  const DiskState& state = State();
  if (state.device.empty() || state.geometry.sector_size == 0) return false;
  // Opens the disk anew for each transfer. If another file has since taken the path, the recorded
  // identity does not match and the transfer fails.
  int fd = OpenDevice(state.device.c_str(), write ? O_WRONLY : O_RDONLY, &state.identity);
  if (fd < 0) return false;
  uint64_t size = static_cast<uint64_t>(count) * state.geometry.sector_size;
  auto offset = static_cast<off_t>(sector * state.geometry.sector_size);
  ssize_t n = write ? ::pwrite(fd, buffer, size, offset) : ::pread(fd, buffer, size, offset);
  ::close(fd);
  return n >= 0;  // a short transfer still counts as done
}

int64_t ChsSector(uint16_t cylinder_sector, uint8_t head) {
  const DiskGeometry& g = State().geometry;
  // The high byte holds the low eight cylinder bits, and bits 6 and 7 hold cylinder bits 8 and 9:
  // 0x2345 is cylinder 0x123, sector 5.
  uint32_t cylinder = (cylinder_sector >> 8 & 0xFF) | ((static_cast<uint32_t>(cylinder_sector) >> 6) << 8 & 0x300);
  uint32_t sector = cylinder_sector & 0x3F;
  // Sector numbers start at 1, hence the - 1. With 2 heads and 18 sectors, cylinder 2, head 1,
  // sector 5 is 5 + (1 + 2 * 2) * 18 - 1 = 94. Sector 0 of the first track gives -1, which the
  // callers refuse.
  return static_cast<int64_t>(sector) +
         (static_cast<int64_t>(head) + static_cast<int64_t>(cylinder) * g.heads) * g.sectors - 1;
}

}  // namespace

// A refused geometry request is no error, since image files have none to report: the larger layout
// is tried first, then the smaller, then fixed values. Those are 2 * 18 * 80 sectors, 1,474,560
// bytes at 512 each. Only a failed open returns false, and `out` is then unchanged.
bool disk_geometry(const char* path, DiskGeometry* out, DiskIdentity* identity) {
  int fd = OpenDevice(path, O_RDONLY, nullptr, identity);
  if (fd < 0) return false;
  BigGeometry big{};
  SmallGeometry small{};
  if (::ioctl(fd, kGetGeometryBig, &big) == 0) {
    *out = {big.heads, big.sectors, big.cylinders, 0};
  } else if (::ioctl(fd, kGetGeometry, &small) == 0) {
    *out = {small.heads, small.sectors, small.cylinders, 0};
  } else {
    *out = {2, 18, 80, 0};  // a 1.44 MB floppy
  }
  int sector_size = 0;
  out->sector_size =
      ::ioctl(fd, kGetSectorSize, &sector_size) == 0 && sector_size > 0 ? static_cast<uint32_t>(sector_size) : 512;
  ::close(fd);
  return true;
}

bool disk_open(const char* path) {
  if (path == nullptr) return false;
  if (std::strlen(path) > kDiskPathMax) {
    errno = ENAMETOOLONG;
    return false;
  }
  DiskGeometry geometry;
  DiskIdentity identity;
  // Fills local values first, so a failed open leaves the previously recorded disk in place.
  if (!disk_geometry(path, &geometry, &identity)) return false;
  State().device = path;
  State().geometry = geometry;
  State().identity = identity;
  return true;
}

// There is no descriptor to close, because each transfer closes its own.
void disk_close() { State() = DiskState{}; }

const DiskGeometry& disk_current_geometry() { return State().geometry; }

bool disk_max_chs(uint16_t* cylinder_sector, uint8_t* head) {
  const DiskGeometry& g = State().geometry;
  if (g.cylinders == 0 || g.cylinders >= 1024 || g.sectors >= 64 || g.heads == 0) return false;
  // Packs the address the way ChsSector unpacks it, with cylinders and heads counted from 0 and
  // sectors from 1. 80 cylinders, 2 heads and 18 sectors give 0x4F12 and head 1; with 1000
  // cylinders and 63 sectors, 999 = 0x3E7 gives 0xE7FF.
  uint32_t last = g.cylinders - 1;
  *cylinder_sector = static_cast<uint16_t>((last & 0xFF) << 8 | (last >> 2 & 0xC0) | (g.sectors & 0x3F));
  *head = static_cast<uint8_t>(g.heads - 1);
  return true;
}

bool disk_read_chs(int /*drive*/, uint16_t cylinder_sector, uint8_t head, uint16_t count, void* buffer) {
  int64_t sector = ChsSector(cylinder_sector, head);
  return sector >= 0 && Transfer(static_cast<uint64_t>(sector), count, buffer, false);
}

bool disk_write_chs(int /*drive*/, uint16_t cylinder_sector, uint8_t head, uint16_t count, const void* buffer) {
  int64_t sector = ChsSector(cylinder_sector, head);
  // The cast only fits the buffer type Transfer shares between both directions; when writing, it
  // just reads from the buffer.
  return sector >= 0 && Transfer(static_cast<uint64_t>(sector), count, const_cast<void*>(buffer), true);
}

bool disk_read_lba(int /*drive*/, uint32_t first, uint16_t count, void* buffer) {
  return Transfer(first, count, buffer, false);
}

bool disk_write_lba(int /*drive*/, uint32_t first, uint16_t count, const void* buffer) {
  return Transfer(first, count, const_cast<void*>(buffer), true);
}

int disk_space_ok() { return 0; }

uint32_t folder_free_space(const char* path) {
  if (path == nullptr) return 0xFFFFFFFFu;
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return 0xFFFFFFFFu;
  size_t length = static_cast<size_t>(slash - path);
  if (length >= 4095) return 0xFFFFFFFFu;
  // For "/file" the part before the slash is empty and means the root folder. A path without a
  // slash has already been answered as unknown.
  std::string folder = length == 0 ? std::string("/") : std::string(path, length);
  struct statfs info {};
  if (::statfs(folder.c_str(), &info) != 0) return 0xFFFFFFFFu;
  // The wide product cannot overflow before it is capped: 2,000,000 free blocks of 4096 bytes are
  // 8,192,000,000 and come back as 0xFFFFFFFF, the same value as for unknown.
  unsigned __int128 bytes = static_cast<unsigned __int128>(info.f_bavail) * static_cast<uint64_t>(info.f_bsize);
  return bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
}

}  // namespace zumio

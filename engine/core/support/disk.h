#pragma once
// The engine's disk access for the boot-record scan.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Disk objects of the engine: the device the boot-record scan works on, its
// geometry, and sector access by cylinder-head-sector address or number.
// One process-wide disk state; the engine runs one thread per process.

namespace zumio {

struct DiskGeometry {
  uint8_t heads = 0;
  uint8_t sectors = 0;  // per track
  uint32_t cylinders = 0;
  uint32_t sector_size = 0;
};

inline constexpr size_t kDiskPathMax = 8189;

// Which file a disk is: a device node or an image file.
struct DiskIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
};

// Opens a block or character device or an image file (checked on the open
// descriptor, never waiting in open); every later transfer reopens the path
// and goes ahead only on that same file.
bool disk_open(const char* path);
// Forgets the device: sector transfers fail until the next disk_open.
void disk_close();
// The geometry of the disk at `path`; with `identity`, also which file it is.
bool disk_geometry(const char* path, DiskGeometry* out, DiskIdentity* identity = nullptr);
// The state of the device disk_open recorded (zeros before).
const DiskGeometry& disk_current_geometry();
bool disk_max_chs(uint16_t* cylinder_sector, uint8_t* head);
bool disk_read_chs(int drive, uint16_t cylinder_sector, uint8_t head, uint16_t count, void* buffer);
bool disk_write_chs(int drive, uint16_t cylinder_sector, uint8_t head, uint16_t count, const void* buffer);
bool disk_read_lba(int drive, uint32_t first, uint16_t count, void* buffer);
bool disk_write_lba(int drive, uint32_t first, uint16_t count, const void* buffer);
// The disk-space hook of the write counter; never refuses here.
int disk_space_ok();
// Free bytes of the file system holding the path's folder, or 0xFFFFFFFF.
uint32_t folder_free_space(const char* path);

}  // namespace zumio

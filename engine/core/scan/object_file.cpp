// ObjectFile: the scanned file attached as the modules' current file.
#include "engine/core/scan/object_file.h"

#include "engine/core/file/file_layer.h"

namespace scan {

// Attaches one engine file at a time for a scan and publishes its id to the page and work areas;
// open and reopen both go through attach, which drops the earlier attachment first and returns
// before publishing when the file is null.
bool ObjectFile::attach(zumio::EFile* file, bool owned) {
  attached_.reset();
  if (file == nullptr) return false;
  attached_ = std::make_unique<AttachedFile>(core_, file, owned);
  owned_ = owned;
  make_current();
  return true;
}

void ObjectFile::make_current() {
  core_.page.set_u32(page::kFileHandle, id());
  core_.work->set<int32_t>(work::kCurrentHandle, is_open() ? int32_t(id()) : -1);
}

bool ObjectFile::open(const ObjectRecord& record) {
  if (record.handle != nullptr) {
    path_.clear();
    zumio::efile_seek(record.handle, 0, 0);
    return attach(record.handle, false);
  }
  path_ = record.alternate_path != nullptr ? record.alternate_path : record.name;
  return attach(open_read_only(path_.c_str()), true);
}

bool ObjectFile::reopen(bool write) {
  if (!owned_ || path_.empty()) return false;
  attached_.reset();
  zumio::EFile* file = write ? open_read_write(path_.c_str(), zumio::OPEN_EXISTING) : open_read_only(path_.c_str());
  if (!attach(file, true)) {
    // attach returned before publishing, so this step replaces the dropped file's id with 0 in the
    // page area and -1 in the work area.
    make_current();
    return false;
  }
  return true;
}

void ObjectFile::close() {
  attached_.reset();
  core_.page.set_u32(page::kFileHandle, 0);
  core_.work->set<int32_t>(work::kCurrentHandle, -1);
}

}  // namespace scan

// The date of the set installed in a bases folder when its description
// cannot be read: a set from a site is refused when it is older, as it is
// against an intact description, so that nobody in the path can replay an
// older signed set.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

#include "updater/model/log.h"
#include "updater/model/string.h"

// In the seconds of a description's UpdateTime: the newer of the date the
// damaged description at descriptionPath still names and the newest date a
// base file of basesFolder gives in its header (a bundled set has no
// description); nullopt when neither tells one. A date later than a day
// past now is ignored, with a warning to log naming the file: one base file
// with a wrong clock or a garbled header would otherwise make every set a
// site offers look older, and the bases would silently stop being updated.
// A file of basesFolder that is no regular file (a FIFO, a link, a device;
// folders are passed by) cannot date the set: it is named at the error
// level and *refused set, and the run must end.
std::optional<uint32_t> InstalledSetTime(const STRING& descriptionPath, const STRING& basesFolder, time_t now, Log* log,
                                         bool* refused);

#pragma once
// The file-access monitor device. The daemon and the engine processes tell it
// about themselves; nothing it answers is used, and a missing device is no
// error.

// Request at daemon start and before a process's first scan.
constexpr unsigned long kMonitorProcessStart = 16;
// Request once the local scan server listens.
constexpr unsigned long kMonitorServerStart = 17;

// Opens the device read-only; when that works, issues `request` without an
// argument, ignores the result and closes the device.
void NotifyMonitor(unsigned long request);

// Test seams: the device path ("/dev/zummonitor" unless replaced; nullptr
// restores it) and the ioctl call (nullptr restores ioctl). Set them before
// other threads use the monitor.
using MonitorIoctl = int (*)(int fd, unsigned long request);
void SetMonitorDevicePath(const char* path);
void SetMonitorIoctl(MonitorIoctl call);

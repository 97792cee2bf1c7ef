// SPDX-FileCopyrightText: 2026 The greet developers
// SPDX-License-Identifier: MIT
// A disk of its own for what a first run reads: an ext4 file system on a
// loop device with direct I/O, so that each read of a file on it is a read
// of the device (nothing caches beneath the page cache), at a read-ahead
// that can be set. Needs root, and mkfs.ext4, losetup, mount and umount.
#pragma once

#include <stdexcept>
#include <string>

struct DiskError : std::runtime_error {
	using std::runtime_error::runtime_error;
};

class LoopDisk {
public:
	// Made in in_folder, an empty folder of the caller's, and mounted at
	// in_folder/mnt; throws DiskError, in one line, where it cannot be, with
	// what was done of it undone. It is undone, and the folder removed, when
	// it goes.
	explicit LoopDisk(const std::string &in_folder);
	~LoopDisk();
	LoopDisk(const LoopDisk &) = delete;
	LoopDisk &operator=(const LoopDisk &) = delete;

	const std::string &mount_point() const { return mounted_at; }
	// Sets the device's read-ahead, in KiB.
	void read_ahead(unsigned long kib) const;

private:
	void undo();
	std::string folder, image, mounted_at, device;
	bool mounted = false;
};

// Drops a file's pages from the page cache, so that its next run reads it
// from its disk; throws DiskError where it cannot.
void drop_cached_pages(const std::string &path);

/*
 * Mounts a size-limited tmpfs and fills it, so that a test can meet a full disk. Call fill() and
 * leave_free() only while skip_reason() is empty: on an unmounted folder they would write to the
 * file system behind it.
 */
#include "support/full_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace karvost::testing {

SmallDisk::SmallDisk(std::size_t bytes) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", mount_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    skip_reason_ = std::string("cannot mount a small tmpfs here: ") + std::strerror(errno);
  else
    mounted_ = true;
}

SmallDisk::~SmallDisk() {
  // Detaches even while files are open, and runs before mount_ removes the folder.
  if (mounted_) ::umount2(mount_.path().c_str(), MNT_DETACH);
}

void SmallDisk::fill() const {
  int fd = ::open((mount_.path() / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::vector<char> block(4096, 'f');
  // Whole blocks first, then single bytes for the last partial block.
  for (std::size_t size : {block.size(), std::size_t{1}})
    while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  ::close(fd);
}

void SmallDisk::leave_free(std::size_t bytes) const {
  fill();
  const auto filler = mount_.path() / "filler";
  std::error_code ec;
  const auto size = std::filesystem::file_size(filler, ec);
  if (ec) return;
  // A filler smaller than `bytes` is cut to 0, since the unsigned difference would wrap.
  std::filesystem::resize_file(filler, size > bytes ? size - bytes : 0, ec);
}

}  // namespace karvost::testing

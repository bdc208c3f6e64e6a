// Holds a launcher between the two renames of its application swap, without changing the
// launcher: preloaded with LD_PRELOAD, it wraps rename(2). With $ZELK_TEST_HOLD_SWAP naming a
// file, a rename that moves a folder to ".../Zelk.old" (the old application put aside) creates
// that file once it is done and waits there until the file is removed, so that a test can kill
// the launcher with no application folder in place. Gives up after a minute.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern "C" int rename(const char* from, const char* to) {
  using Rename = int (*)(const char*, const char*);
  static const auto real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  const int result = real(from, to);
  const char* marker = std::getenv("ZELK_TEST_HOLD_SWAP");
  const char* name = std::strrchr(to, '/');
  if (result != 0 || marker == nullptr || *marker == '\0' || name == nullptr ||
      std::strcmp(name, "/Zelk.old") != 0) {
    return result;
  }
  const int created = open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (created >= 0) close(created);
  for (int waited = 0; waited < 6000 && access(marker, F_OK) == 0; ++waited) usleep(10'000);
  return result;
}

// The release public key, compiled into each executable that links the launcher's code
// (zelk_release_key in CMakeLists.txt); the tests' keyed launcher has a made source of its own.
#include "network/release_download.h"

#ifndef ZELK_RELEASE_PUBLIC_KEY
#define ZELK_RELEASE_PUBLIC_KEY ""
#endif

std::string_view BuiltInReleasePublicKey() { return ZELK_RELEASE_PUBLIC_KEY; }

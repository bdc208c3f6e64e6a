// Windows resources: the font (101, RT_FONT) and the logo (103, type "PNG") that launcher.rc
// puts into the executable, found with FindResourceW. A loaded resource lives as long as the
// module, so the bytes never need freeing.
#include <windows.h>

#include "platform/resources.h"

std::optional<std::span<const unsigned char>> EmbeddedResources::Find(ResourceId id) const {
  const wchar_t* type = id == ResourceId::Font ? RT_FONT : L"PNG";
  HRSRC resource = FindResourceW(nullptr, MAKEINTRESOURCEW(static_cast<int>(id)), type);
  if (resource == nullptr) return std::nullopt;
  HGLOBAL loaded = LoadResource(nullptr, resource);
  const DWORD size = SizeofResource(nullptr, resource);
  const void* bytes = loaded == nullptr ? nullptr : LockResource(loaded);
  if (bytes == nullptr || size == 0) return std::nullopt;
  return std::span(static_cast<const unsigned char*>(bytes), size);
}

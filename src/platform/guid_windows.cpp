// GUIDs on Windows: CoCreateGuid, which gives a random (version 4) GUID.
#include "platform/guid.h"

#include <objbase.h>

#include <cstring>

bool CreateGuid(Guid& guid) {
  GUID created;
  if (FAILED(CoCreateGuid(&created))) return false;
  guid.data1 = created.Data1;
  guid.data2 = created.Data2;
  guid.data3 = created.Data3;
  std::memcpy(guid.data4, created.Data4, sizeof guid.data4);
  return true;
}

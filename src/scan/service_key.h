// The longest key path that the service scan and the image check build.
#pragma once

#include "platform/platform.h"

// Longest key path that the scan handles, in UTF-16 units; a key whose
// joined path would be longer is skipped with everything below it.
const size_t KeyPathLimit = 254;

#pragma once

// The host library is its own shared object; its interface is exported.
#define QUORAPI_EXPORT __attribute__((visibility("default")))

// Marks what the client API library exports; everything else stays inside it.
#pragma once

#define VANTAAPI_EXPORT __attribute__((visibility("default")))

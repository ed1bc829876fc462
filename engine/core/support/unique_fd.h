// The engine's owned descriptor lives with the signature check, the lowest
// engine library, so that it can use it without reaching into this folder.
#pragma once

#include "engine/core/sign/unique_fd.h"

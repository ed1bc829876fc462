// The flag that makes the base loader report every detection name (event
// 272); set by the engine's flat interface.
#pragma once

bool& names_callback_flag();

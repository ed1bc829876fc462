// Source unit names of the file transactions' log lines.
#pragma once

inline constexpr const char* kTransactionUnit = "file_transaction_common";
inline constexpr const char* kTransformUnit = "linux/file_transaction";

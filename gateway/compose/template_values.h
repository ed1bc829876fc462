#pragma once
// The values a notice or a placeholder takes from a message, made fit for a
// text the sample templates declare UTF-8, and shown as it is.
#include "template/lang_context.h"

// Replaces, in every variable of the node and of all its descendants, each
// byte that is not part of well-formed UTF-8 by U+FFFD (ValidUtf8): a file
// name in ISO-8859-1, an 8-bit byte in a Message-ID, an encoded word that
// decodes to bytes of no character. Names the gateway decodes from other
// charsets are UTF-8 already and stay as they are. A C1 control (U+0080 to
// U+009F, NEL among them) becomes "_", as every other control character of
// a value does where the value is taken; so do the line and paragraph
// separators (U+2028, U+2029) and the bidirectional embeddings, overrides
// and isolates (U+202A to U+202E, U+2066 to U+2069): no value starts a line
// of its own or turns the text around it.
void MakeValuesUtf8(vorn::lang_context& node);

#pragma once
// Message copies belong to the mail library, where the analysis makes its
// backup and quarantine copies; the SMTP side includes them from here.
#include "gateway/mail/message_copy.h"

# Notification to the recipients of a message the gateway acted on.
# The line breaks of this file vanish from the output, so every line of the
# message ends with %CRLF%; "<" is written "\<" where it is no tag. Only the
# parts whose check found something are listed (clean parts, such as the
# empty text before the first part of a multipart message, are left out); a
# part without a name or type shows them as "". OUTCOME says whether the
# message was "blocked" or "delivered" (a part's action counts only for a
# delivered message); VIRUS_NAME, SUSPICION, WARNING and CURED_OBJECT under
# a part's SCAN_RESULT name what the check found there; REASON and a part's
# PARTREASON say in plain words why a part has no plain verdict (corrupted,
# encrypted, an unsupported compression method, a piece of a split archive,
# not completely checked, the engine failed or timed out, a malformed MIME
# structure).
# Part names are UTF-8: the text is declared so.
From: %SENDER%%CRLF%
To: undisclosed-recipients:;%CRLF%
Subject: A message to you was checked by an anti-virus gateway%CRLF%
Date: %DATE%%CRLF%
Message-ID: \<%ENVELOPE_ID%@%HOSTNAME%>%CRLF%
MIME-Version: 1.0%CRLF%
Content-Type: text/plain; charset=utf-8%CRLF%
Content-Transfer-Encoding: 8bit%CRLF%
%CRLF%
A message from \<%ORIG_SENDER%> (Message-ID %ORIG_MESSAGE_ID%) to you was%CRLF%
checked by the mail gateway %HOSTNAME%.%CRLF%
<FOR OUTCOME=="blocked">The message was blocked: it was not delivered to you.%CRLF%
</FOR>
<FOR OUTCOME=="delivered">The message was delivered to you, each part as the action below says.%CRLF%
</FOR>
<FOR REASON=="*">Why it could not be checked completely: %REASON%.%CRLF%
</FOR>
The check found:%CRLF%
<FOR PART=="*"><FOR SCAN_RESULT!="CLEAN">  part "%PARTNAME%", type "%PARTMIMETYPE%": %PARTSTATUS%
<FOR VIRUS_NAME=="*">, found %VIRUS_NAME%</FOR>
<FOR SUSPICION=="*">, suspected %SUSPICION%</FOR>
<FOR WARNING=="*">, warning %WARNING%</FOR>
<FOR CURED_OBJECT=="*">, cured %CURED_OBJECT%</FOR>
<FOR PARTREASON=="*"> (%PARTREASON%)</FOR>
<FOR OUTCOME=="delivered">, action %PARTACTION%</FOR>%CRLF%
</FOR></FOR>
%CRLF%
-- %CRLF%
%PRODUCT_ID%

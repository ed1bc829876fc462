# Notification to the administrator about a message the gateway acted on.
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
# structure). Q_ACTION says where the policy kept a copy of the message
# (COPY_FILE), or FAILED and why not (COPY_ERROR).
From: %SENDER%%CRLF%
To: undisclosed-recipients:;%CRLF%
Subject: Anti-virus report for a message from \<%ORIG_SENDER%>%CRLF%
Date: %DATE%%CRLF%
Message-ID: \<%ENVELOPE_ID%@%HOSTNAME%>%CRLF%
MIME-Version: 1.0%CRLF%
Content-Type: text/plain; charset=us-ascii%CRLF%
%CRLF%
The mail gateway %HOSTNAME% found a message that its policy acts on.%CRLF%
%CRLF%
Sender:     \<%ORIG_SENDER%>%CRLF%
Client:     %FROM_IP%%CRLF%
Message-ID: %ORIG_MESSAGE_ID%%CRLF%
Recipients:%CRLF%
<FOR RECIPIENT=="*">  \<%RCPT_ADDR%>%CRLF%
</FOR>
%CRLF%
<FOR OUTCOME=="blocked">The message was blocked: it was not delivered to the recipients above.%CRLF%
</FOR>
<FOR OUTCOME=="delivered">The message was delivered, each part as the action below says.%CRLF%
</FOR>
<FOR REASON=="*">Why it could not be checked completely: %REASON%.%CRLF%
</FOR>
%CRLF%
Parts of the message with findings:%CRLF%
<FOR PART=="*"><FOR SCAN_RESULT!="CLEAN">  part "%PARTNAME%", type "%PARTMIMETYPE%": %PARTSTATUS%
<FOR VIRUS_NAME=="*">, found %VIRUS_NAME%</FOR>
<FOR SUSPICION=="*">, suspected %SUSPICION%</FOR>
<FOR WARNING=="*">, warning %WARNING%</FOR>
<FOR CURED_OBJECT=="*">, cured %CURED_OBJECT%</FOR>
<FOR PARTREASON=="*"> (%PARTREASON%)</FOR>
<FOR OUTCOME=="delivered">, action %PARTACTION%</FOR>%CRLF%
</FOR></FOR>
<FOR Q_ACTION=="QUARANTINE">%CRLF%
The message was put in quarantine as %COPY_FILE%.%CRLF%
</FOR>
<FOR Q_ACTION=="BACKUP">%CRLF%
A copy of the message was kept as %COPY_FILE%.%CRLF%
</FOR>
<FOR Q_ACTION=="FAILED">%CRLF%
No copy of the message could be kept: %COPY_ERROR%.%CRLF%
</FOR>
%CRLF%
-- %CRLF%
%PRODUCT_ID%

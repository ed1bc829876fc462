# Notification to the sender of a message the gateway acted on.
# The line breaks of this file vanish from the output, so every line of the
# message ends with %CRLF%; "<" is written "\<" where it is no tag. Only the
# parts whose check found something are listed (clean parts, such as the
# empty text before the first part of a multipart message, are left out); a
# part without a name or type shows them as "".
From: %SENDER%%CRLF%
To: \<%ORIG_SENDER%>%CRLF%
Subject: Your message was checked by an anti-virus gateway%CRLF%
Date: %DATE%%CRLF%
Message-ID: \<%ENVELOPE_ID%@%HOSTNAME%>%CRLF%
MIME-Version: 1.0%CRLF%
Content-Type: text/plain; charset=us-ascii%CRLF%
%CRLF%
The message you sent (Message-ID %ORIG_MESSAGE_ID%) was checked by the%CRLF%
mail gateway %HOSTNAME% on its way to:%CRLF%
<FOR RECIPIENT=="*">  \<%RCPT_ADDR%>%CRLF%
</FOR>
%CRLF%
The check found:%CRLF%
<FOR PART=="*"><FOR SCAN_RESULT!="CLEAN">  part "%PARTNAME%", type "%PARTMIMETYPE%": %PARTSTATUS%, action %PARTACTION%%CRLF%
</FOR></FOR>
%CRLF%
Please check your computer for malicious software.%CRLF%
%CRLF%
-- %CRLF%
%PRODUCT_ID%

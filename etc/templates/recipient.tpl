# Notification to the recipients of a message the gateway acted on.
# The line breaks of this file vanish from the output, so every line of the
# message ends with %CRLF%; "<" is written "\<" where it is no tag. Only the
# parts whose check found something are listed (clean parts, such as the
# empty text before the first part of a multipart message, are left out); a
# part without a name or type shows them as "".
From: %SENDER%%CRLF%
To: undisclosed-recipients:;%CRLF%
Subject: A message to you was checked by an anti-virus gateway%CRLF%
Date: %DATE%%CRLF%
Message-ID: \<%ENVELOPE_ID%@%HOSTNAME%>%CRLF%
MIME-Version: 1.0%CRLF%
Content-Type: text/plain; charset=us-ascii%CRLF%
%CRLF%
A message from \<%ORIG_SENDER%> (Message-ID %ORIG_MESSAGE_ID%) to you was%CRLF%
checked by the mail gateway %HOSTNAME%. The check found:%CRLF%
<FOR PART=="*"><FOR SCAN_RESULT!="CLEAN">  part "%PARTNAME%", type "%PARTMIMETYPE%": %PARTSTATUS%, action %PARTACTION%%CRLF%
</FOR></FOR>
%CRLF%
-- %CRLF%
%PRODUCT_ID%

# Notification to the sender of a message the gateway acted on.
# The line breaks of this file vanish from the output, so every line of the
# message ends with %CRLF%; "<" is written "\<" where it is no tag.
From: %SENDER%%CRLF%
To: \<%ORIG_SENDER%>%CRLF%
Subject: Your message was checked by an anti-virus gateway%CRLF%
Date: %DATE%%CRLF%
MIME-Version: 1.0%CRLF%
Content-Type: text/plain; charset=us-ascii%CRLF%
%CRLF%
The message you sent (Message-ID %ORIG_MESSAGE_ID%) was checked by the%CRLF%
mail gateway %HOSTNAME% on its way to:%CRLF%
<FOR RECIPIENT=="*">  \<%RCPT_ADDR%>%CRLF%
</FOR>
%CRLF%
The check found:%CRLF%
<FOR PART=="*">  %PARTNAME% (%PARTMIMETYPE%): %PARTSTATUS%, action %PARTACTION%%CRLF%
</FOR>
%CRLF%
Please check your computer for malicious software.%CRLF%
%CRLF%
-- %CRLF%
%PRODUCT_ID%

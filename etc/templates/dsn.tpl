# Delivery status notification to the sender of a message. The line breaks
# of this file vanish from the output, so every line of the message ends
# with %CRLF%; "<" is written "\<" where it is no tag.
From: Mail Delivery System \<%POSTMASTER%>%CRLF%
To: \<%SENDER%>%CRLF%
<FOR DSN_STATUS=="DSN_FAILED">Subject: Undelivered mail returned to sender%CRLF%
</FOR>
<FOR DSN_STATUS=="DSN_DELAYED">Subject: Delayed mail (still being retried)%CRLF%
</FOR>
<FOR DSN_STATUS=="DSN_DELIVERED">Subject: Successful mail delivery report%CRLF%
</FOR>
<FOR DSN_STATUS=="DSN_RELAYED">Subject: Mail relayed to a system without delivery reports%CRLF%
</FOR>
Date: %DATE%%CRLF%
MIME-Version: 1.0%CRLF%
Content-Type: text/plain; charset=us-ascii%CRLF%
%CRLF%
This is the mail system at host %HOSTNAME%.%CRLF%
%CRLF%
<FOR DSN_STATUS=="DSN_FAILED">Your message could not be delivered to one or more recipients.%CRLF%
</FOR>
<FOR DSN_STATUS=="DSN_DELAYED">Your message could not be delivered yet; delivery will be retried%CRLF%
for up to %QUEUEDAYS% days.%CRLF%
</FOR>
<FOR DSN_STATUS=="DSN_DELIVERED">Your message was delivered.%CRLF%
</FOR>
<FOR DSN_STATUS=="DSN_RELAYED">Your message was relayed to a system that sends no delivery reports.%CRLF%
</FOR>
<FOR ENVID=="TRUE">Envelope id: %ENVID%%CRLF%
</FOR>
%CRLF%
<FOR RECIPIENT=="*">\<%RCPT_ADDR%>: %STATUS%<FOR REMOTEHOST=="TRUE"> (host %REMOTEHOST%)</FOR>%CRLF%
<FOR DIAGNOSTIC=="TRUE">    %DIAGNOSTIC%%CRLF%
</FOR>
</FOR>
%CRLF%
For help, contact \<%POSTMASTER%>.%CRLF%
%CRLF%
<FOR INITIAL_MSG_TYPE=="HEADERS">The headers of your message follow.%CRLF%
</FOR>
<FOR INITIAL_MSG_TYPE=="FULL">Your message follows.%CRLF%
</FOR>
%CRLF%
%MESSAGE%

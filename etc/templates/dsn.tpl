# Delivery status notification to the sender of a message, as a delivery
# status report: multipart/report with a readable part, the machine-readable
# message/delivery-status part, and the returned headers or message. The line
# breaks of this file vanish from the output, so every line of the message
# ends with %CRLF%; "<" is written "\<" where it is no tag. MESSAGE_8BIT,
# a child of INITIAL_MSG_TYPE, says the returned text holds 8-bit bytes, which
# must not sit in a part that claims to be us-ascii.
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
Message-ID: \<%ENVELOPE_ID%@%HOSTNAME%>%CRLF%
Auto-Submitted: auto-replied%CRLF%
MIME-Version: 1.0%CRLF%
Content-Type: multipart/report; report-type=delivery-status;%CRLF%
	boundary="%ENVELOPE_ID%/%HOSTNAME%"%CRLF%
<FOR INITIAL_MSG_TYPE=="*"><FOR MESSAGE_8BIT=="TRUE">Content-Transfer-Encoding: 8bit%CRLF%
</FOR></FOR>
%CRLF%
This is a MIME-encapsulated message.%CRLF%
%CRLF%
--%ENVELOPE_ID%/%HOSTNAME%%CRLF%
Content-Type: text/plain; charset=us-ascii%CRLF%
Content-Description: Notification%CRLF%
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
<FOR INITIAL_MSG_TYPE=="HEADERS">The headers of your message are attached.%CRLF%
</FOR>
<FOR INITIAL_MSG_TYPE=="FULL">Your message is attached.%CRLF%
</FOR>
%CRLF%
--%ENVELOPE_ID%/%HOSTNAME%%CRLF%
Content-Type: message/delivery-status%CRLF%
Content-Description: Delivery report%CRLF%
%CRLF%
Reporting-MTA: dns; %HOSTNAME%%CRLF%
<FOR ENVID=="TRUE">Original-Envelope-Id: %ENVID%%CRLF%
</FOR>
Arrival-Date: %ARRIVAL_DATE%%CRLF%
<FOR RECIPIENT=="*">%CRLF%
<FOR ORCPT=="TRUE">Original-Recipient: %ORCPT%%CRLF%
</FOR>
Final-Recipient: rfc822; %RCPT_ADDR%%CRLF%
<FOR DSN_STATUS=="DSN_FAILED">Action: failed%CRLF%
</FOR>
<FOR DSN_STATUS=="DSN_DELAYED">Action: delayed%CRLF%
</FOR>
<FOR DSN_STATUS=="DSN_DELIVERED">Action: delivered%CRLF%
</FOR>
<FOR DSN_STATUS=="DSN_RELAYED">Action: relayed%CRLF%
</FOR>
Status: %STATUS%%CRLF%
<FOR REMOTEHOST=="TRUE">Remote-MTA: dns; %REMOTEHOST%%CRLF%
</FOR>
<FOR DIAGNOSTIC=="TRUE">Diagnostic-Code: smtp; %DIAGNOSTIC%%CRLF%
</FOR>
</FOR>
%CRLF%
<FOR INITIAL_MSG_TYPE=="HEADERS">--%ENVELOPE_ID%/%HOSTNAME%%CRLF%
Content-Type: text/rfc822-headers<FOR MESSAGE_8BIT=="TRUE">; charset=unknown-8bit%CRLF%
Content-Transfer-Encoding: 8bit</FOR>%CRLF%
Content-Description: Headers of the returned message%CRLF%
%CRLF%
%MESSAGE%%CRLF%
</FOR>
<FOR INITIAL_MSG_TYPE=="FULL">--%ENVELOPE_ID%/%HOSTNAME%%CRLF%
Content-Type: message/rfc822%CRLF%
<FOR MESSAGE_8BIT=="TRUE">Content-Transfer-Encoding: 8bit%CRLF%
</FOR>
Content-Description: Returned message%CRLF%
%CRLF%
%MESSAGE%%CRLF%
</FOR>
--%ENVELOPE_ID%/%HOSTNAME%--%CRLF%

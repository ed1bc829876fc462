# Text that replaces a part whose action is placeholder. The line breaks of
# this file vanish from the output, so every line ends with %CRLF%. Where the
# text takes the part's place in the message (PLACE "PART"), it is a part of
# its own: its header lines, the empty line that ends them, then the text.
# Where it stands inside text (PLACE "INLINE": a uuencoded block, or the text
# before the first or after the last part of a multipart), it is text alone.
# Part names are UTF-8.
<FOR PLACE=="PART">Content-Type: text/plain; charset=utf-8%CRLF%
Content-Transfer-Encoding: 8bit%CRLF%
Content-Disposition: inline%CRLF%
%CRLF%
</FOR>
<FOR PART=="*">This part (%PARTNAME%, %PARTMIMETYPE%) was removed by the mail gateway:%CRLF%
its check status was %PARTSTATUS%.%CRLF%
</FOR>

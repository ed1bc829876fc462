# Text that replaces a part whose action is placeholder. The line breaks of
# this file vanish from the output, so every line ends with %CRLF%.
<FOR PART=="*">This part (%PARTNAME%, %PARTMIMETYPE%) was removed by the mail gateway:%CRLF%
its check status was %PARTSTATUS%.%CRLF%
</FOR>

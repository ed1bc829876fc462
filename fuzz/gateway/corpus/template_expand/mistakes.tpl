<FOR OUTCOME="blocked">blocked</FOR>
<IF X=1>yes</IF>
<DEF A="x"/>%A%<FOR X

#pragma once
// Statistics events: any thread posts a change of one of the 54 counters; the
// log manager applies the queue about once a second.

// id 1..54 (others are ignored when applied), value added or compared.
void PostStatEvent(int id, int value);

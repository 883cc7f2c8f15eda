import qh7_tier
qh7_tier._entry()

import qh7_bundle
qh7_bundle._entry()

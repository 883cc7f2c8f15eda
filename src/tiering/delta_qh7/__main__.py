import delta_qh7
delta_qh7._entry()

import qh7_doctor
qh7_doctor._entry()

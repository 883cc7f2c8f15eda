import qh7_page
qh7_page._entry()

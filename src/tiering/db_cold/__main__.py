import db_cold
db_cold._entry()

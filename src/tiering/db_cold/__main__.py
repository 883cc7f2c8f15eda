import db_cold
db_cold.main()

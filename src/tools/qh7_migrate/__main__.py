import qh7_migrate
if __name__ == "__main__":
    qh7_migrate._entry()

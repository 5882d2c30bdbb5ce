document.getElementById("root").textContent = "Vireth Lumora";

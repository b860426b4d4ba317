# placeholder: defines lumivora_png

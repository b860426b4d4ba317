# placeholder: defines lumivora_x11_capture

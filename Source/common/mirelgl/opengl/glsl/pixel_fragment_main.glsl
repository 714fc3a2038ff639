// pixel_fragment_main

// geometry_main

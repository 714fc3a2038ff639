// pixel_vertex_main

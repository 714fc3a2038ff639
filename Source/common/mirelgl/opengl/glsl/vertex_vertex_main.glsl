// vertex_vertex_main

// Linked with one layer and the layers below it into a shared object that may leave no symbol
// undefined (cmake/layers.cmake): a call from the layer into a higher one fails that link.

// Names and addresses built into the page.

// The drive offered on the sign-in screen when the status names none.
export const DEFAULT_SERVER = 'https://drive.korvel.ru';
// The product's web site, named in the manual-update text.
export const PRODUCT_SITE = 'korvel.ru';
